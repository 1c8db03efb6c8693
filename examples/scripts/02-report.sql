-- Two result sets: the customers, and a summary from the deployed procedure.
SELECT CustomerID, Name, Country, Balance, Active, Loyal, Joined
FROM dbo.Customers
ORDER BY CustomerID

EXEC dbo.CustomerSummary
GO
