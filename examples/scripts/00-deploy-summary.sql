-- Deploys the report's procedure: created where it is missing, replaced
-- where an older version is installed.
CREATE OR ALTER PROCEDURE dbo.CustomerSummary
    @MinBalance decimal(18,2) = NULL
AS
BEGIN
    SET NOCOUNT ON;
    SELECT COUNT(*) AS Customers, SUM(Balance) AS Total, DB_NAME() AS DatabaseName
    FROM dbo.Customers
    WHERE @MinBalance IS NULL OR Balance >= @MinBalance;
END
GO
